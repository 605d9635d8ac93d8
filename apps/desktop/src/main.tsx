import './styles.css';
import { mountApplication } from './App';

mountApplication();
